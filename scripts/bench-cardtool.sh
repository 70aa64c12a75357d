#!/usr/bin/env bash
# cardtool against mtools on the same card images: put and get of 1, 16 and 64 MiB, a
# listing of a directory of 500 files and a lookup of its last name. Each pair is run RUNS
# times (default 11), the two tools taking turns, and the median wall time of the whole
# process is shown, with the ratio cardtool / mtools. Then the firmware's traffic on the card for a sequential read
# and a new file's write of 16 MiB through --through-card, from the card model's counters.
#
#   scripts/bench-cardtool.sh            # builds build-fast/ (preset fast) when needed
#   RUNS=9 CARDTOOL=path/to/cardtool scripts/bench-cardtool.sh
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-11}
cardtool=${CARDTOOL:-build-fast/bin/cardtool}
if [ -z "${CARDTOOL:-}" ]; then
  [ -f build-fast/build.ninja ] || cmake --preset fast >/dev/null
  cmake --build --preset fast --target cardtool >/dev/null
fi
for tool in mcopy mdir mmd; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install mtools)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null
volume_offset=512K # the partition that format lays out starts at sector 1,024

# Wall time of one run of "$@" in microseconds, output discarded.
time_once() {
  local start=${EPOCHREALTIME/./}
  "$@" >/dev/null
  echo $((${EPOCHREALTIME/./} - start))
}

# Median of the arguments.
median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

# measure_pair PREPARE MTOOLS_ARRAY CARDTOOL_ARRAY: "median_mtools median_cardtool", the
# two commands (arrays named by the arguments) run in turn $runs times each, PREPARE (a
# function name or :) untimed before every run. Taking turns spreads the changing load
# of a shared machine over both alike.
measure_pair() {
  local prepare=$1
  local -n mt_cmd=$2 ct_cmd=$3
  local mt_times=() ct_times=()
  for _ in $(seq "$runs"); do
    "$prepare"
    mt_times+=("$(time_once "${mt_cmd[@]}")")
    "$prepare"
    ct_times+=("$(time_once "${ct_cmd[@]}")")
  done
  echo "$(median "${mt_times[@]}") $(median "${ct_times[@]}")"
}

rows=()
# row NAME "MTOOLS_US CARDTOOL_US"
row() {
  local m c
  read -r m c <<<"$2"
  rows+=("$(awk -v n="$1" -v m="$m" -v c="$c" 'BEGIN {printf "| %-26s | %9.1f | %11.1f | %5.2f |", n, m / 1000, c / 1000, c / m}')")
}

"$cardtool" format "$work/blank.img" >/dev/null

# ---- put and get ------------------------------------------------------------------
for mib in 1 16 64; do
  head -c $((mib << 20)) /dev/urandom >"$work/payload"
  fresh_images() {
    cp --sparse=always "$work/blank.img" "$work/ct.img"
    cp --sparse=always "$work/blank.img" "$work/mt.img"
  }
  mt=(mcopy -i "$work/mt.img@@$volume_offset" "$work/payload" ::/payload.bin)
  ct=("$cardtool" put "$work/ct.img" "$work/payload" /payload.bin)
  times=$(measure_pair fresh_images mt ct)
  cmp -s "$work/payload" <("$cardtool" cat "$work/ct.img" /payload.bin) || { echo "bench: put $mib MiB read back wrong" >&2; exit 1; }
  row "put $mib MiB" "$times"

  # Both read the same image, which holds the file.
  no_copy() { rm -f "$work/copy"; }
  mt=(mcopy -i "$work/ct.img@@$volume_offset" ::/payload.bin "$work/copy")
  ct=("$cardtool" get "$work/ct.img" /payload.bin "$work/copy")
  times=$(measure_pair no_copy mt ct)
  cmp -s "$work/payload" "$work/copy" || { echo "bench: get $mib MiB read back wrong" >&2; exit 1; }
  row "get $mib MiB" "$times"
done

# ---- a directory of 500 files -----------------------------------------------------
mkdir "$work/many"
for i in $(seq -w 1 500); do echo "file $i" >"$work/many/Sample file $i.txt"; done
cp --sparse=always "$work/blank.img" "$work/dir.img"
mmd -i "$work/dir.img@@$volume_offset" ::/Many
mcopy -i "$work/dir.img@@$volume_offset" "$work"/many/* ::/Many/
listed=$("$cardtool" ls "$work/dir.img" /Many | grep -c '^-')
[ "$listed" -eq 500 ] || { echo "bench: cardtool lists $listed of 500 files" >&2; exit 1; }
last=$("$cardtool" ls "$work/dir.img" /Many | tail -n 1 | cut -c14-)
mt=(mdir -i "$work/dir.img@@$volume_offset" ::/Many)
ct=("$cardtool" ls "$work/dir.img" /Many)
row "ls of 500 entries" "$(measure_pair : mt ct)"
mt=(mdir -i "$work/dir.img@@$volume_offset" "::/Many/$last")
ct=("$cardtool" ls "$work/dir.img" "/Many/$last")
row "lookup of the 500th name" "$(measure_pair : mt ct)"
calls=$("$cardtool" --stats ls "$work/dir.img" /Many 2>&1 >/dev/null | sed -n 's/^image: \([0-9]*\) reads of \([0-9]*\) bytes.*/\1 device reads of \2 bytes/p')

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
echo "cardtool against mtools, median wall time of $runs runs each, taking turns"
echo "(${cpu:-unknown CPU}, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $(mcopy --version | head -n 1)):"
echo
echo "| operation                  | mtools ms | cardtool ms | ratio |"
echo "|----------------------------|-----------|-------------|-------|"
printf '%s\n' "${rows[@]}"
echo
echo "ls of 500 entries: the storage library made $calls."

# ---- the firmware's traffic on the card -------------------------------------------
head -c $((16 << 20)) /dev/urandom >"$work/payload"
cp --sparse=always "$work/blank.img" "$work/card.img"
# card_figures NAME COMMAND...: SPI bytes per payload byte, block reads and writes per MiB.
card_figures() {
  local name=$1
  shift
  local start=${EPOCHREALTIME/./}
  local stats
  stats=$("$@" 2>&1 >/dev/null)
  local us=$((${EPOCHREALTIME/./} - start))
  echo "$stats" | awk -v n="$name" -v us="$us" -v payload=$((16 << 20)) '
    /^card: [0-9]+ SPI bytes/ {spi = $2; r = $5; w = $8}
    END {
      if (spi == "") { print "bench: no card counters for " n > "/dev/stderr"; exit 1 }
      printf "| %-26s | %10d | %8.3f | %10.1f | %10.1f | %6.1f |\n", n, spi, spi / payload, r / 16, w / 16, us / 1e6
    }'
}
echo
echo "The firmware's card traffic for 16 MiB through --through-card (the card model's counters):"
echo
echo "| operation                  | SPI bytes  | per byte | reads/MiB  | writes/MiB | time s |"
echo "|----------------------------|------------|----------|------------|------------|--------|"
card_figures "write of a new file" "$cardtool" --through-card --stats put "$work/card.img" "$work/payload" /payload.bin
card_figures "sequential read" "$cardtool" --through-card --stats get "$work/card.img" /payload.bin "$work/copy"
cmp -s "$work/payload" "$work/copy" || { echo "bench: the card path read back wrong" >&2; exit 1; }
